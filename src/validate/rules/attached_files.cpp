// The on-disk side of rule 20: the "FILE" folder beside the source file, each
// FILE_FSET sub-folder and each FILE_NAME the FILE group declares. The only
// check that touches the file system, and it only asks for metadata (lstat,
// readlink): nothing is opened or read. Not in the family table: the driver
// runs it after the rules, and only when asked.
//
// Every probed path stays inside the FILE folder. A declared path that is
// absolute, has a ".." or empty part or holds a NUL is reported for its row
// and never probed; symbolic links are resolved here, one part at a time, and
// one that leads outside the folder is reported the same way before anything
// outside is looked at.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "validate/rules/families.hpp"

namespace qdl::validate {
namespace {

// User-visible texts. Users and other tools match on them: change only with the tests.
constexpr std::string_view kRule20 = "AGS Format Rule 20";

constexpr std::string_view kNoFolder =
    "Sidecar 'FILE' folder not found next to the AGS4 file; files declared in the FILE group cannot be located on "
    "disk.";
// "... was not looked for on disk: {reason}; attached files must lie inside the FILE folder."
constexpr std::string_view kOutsideTail = "; attached files must lie inside the FILE folder.";

enum class Refusal : std::uint8_t { None, Nul, Absolute, Parent, Empty, LinkOut };

std::string_view refusal_reason(Refusal r) {
  switch (r) {
    case Refusal::Nul: return "the path holds a NUL character";
    case Refusal::Absolute: return "the path is absolute";
    case Refusal::Parent: return "the path has a '..' part";
    case Refusal::Empty: return "the path has an empty part";
    case Refusal::LinkOut: return "a symbolic link on the path leads outside the FILE folder";
    case Refusal::None: break;
  }
  return {};
}

bool is_separator(char c, bool backslash_too) { return c == '/' || (backslash_too && c == '\\'); }

// Splits a declared path into its parts and refuses what could leave the
// folder. With `backslash_too` a backslash separates parts as "/" does (file
// names written on Windows). A final separator is allowed and reported in
// `trailing`; every other empty part is refused.
Refusal split_declared(std::string_view text, bool backslash_too, std::vector<std::string_view>& parts,
                       bool& trailing) {
  parts.clear();
  trailing = false;
  if (text.find('\0') != std::string_view::npos) return Refusal::Nul;
  if (!text.empty() && is_separator(text.front(), backslash_too)) return Refusal::Absolute;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && !is_separator(text[i], backslash_too)) continue;
    std::string_view part = text.substr(start, i - start);
    start = i + 1;
    if (part.empty()) {
      if (i == text.size() && !parts.empty()) {
        trailing = true;
        break;
      }
      return Refusal::Empty;
    }
    if (part == "..") return Refusal::Parent;
    parts.push_back(part);
  }
  return Refusal::None;
}

enum class Kind : std::uint8_t { Missing, Directory, Regular, Other, Outside };

// Walks parts below the FILE folder without ever following a symbolic link
// blindly: each part is looked at with lstat, a link's target is read and its
// parts are walked in its place. `at` is the position reached (parts below
// the folder, links resolved).
class ConfinedWalker {
 public:
  explicit ConfinedWalker(std::string root) : root_(std::move(root)) {}

  Kind walk(std::vector<std::string>& at, const std::vector<std::string_view>& parts) {
    std::deque<std::string> pending(parts.begin(), parts.end());
    int links = 0;
    mode_t mode = S_IFDIR;  // the folder itself
    while (!pending.empty()) {
      std::string part = std::move(pending.front());
      pending.pop_front();
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (at.empty()) return Kind::Outside;
        at.pop_back();
        mode = S_IFDIR;
        continue;
      }
      if (!S_ISDIR(mode)) return Kind::Missing;  // a part below something that is no folder
      at.push_back(std::move(part));
      struct stat st;
      if (::lstat(path_of(at).c_str(), &st) != 0) return Kind::Missing;
      if (!S_ISLNK(st.st_mode)) {
        mode = st.st_mode;
        continue;
      }
      if (++links > kMaxLinks) return Kind::Missing;  // a loop of links
      std::optional<std::string> target = read_link(path_of(at));
      at.pop_back();
      if (!target || target->empty()) return Kind::Missing;
      if ((*target)[0] == '/') {
        std::optional<std::string_view> inside = below_root(*target);
        if (!inside) return Kind::Outside;
        at.clear();
        *target = std::string(*inside);
      }
      std::vector<std::string> link_parts;
      std::size_t start = 0;
      for (std::size_t i = 0; i <= target->size(); ++i) {
        if (i < target->size() && (*target)[i] != '/') continue;
        link_parts.push_back(target->substr(start, i - start));
        start = i + 1;
      }
      pending.insert(pending.begin(), link_parts.begin(), link_parts.end());
      mode = S_IFDIR;  // the link's own folder, where its target is resolved
    }
    if (S_ISDIR(mode)) return Kind::Directory;
    if (S_ISREG(mode)) return Kind::Regular;
    return Kind::Other;
  }

 private:
  static constexpr int kMaxLinks = 40;

  std::string path_of(const std::vector<std::string>& at) const {
    std::string p = root_;
    for (const std::string& part : at) {
      p += '/';
      p += part;
    }
    return p;
  }

  static std::optional<std::string> read_link(const std::string& path) {
    std::string buf(PATH_MAX, '\0');
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0 || std::size_t(n) >= buf.size()) return std::nullopt;
    buf.resize(std::size_t(n));
    return buf;
  }

  // An absolute link target inside the folder, as a path below it.
  std::optional<std::string_view> below_root(std::string_view target) {
    if (!real_root_) {
      char* real = ::realpath(root_.c_str(), nullptr);
      real_root_ = real ? std::string(real) : std::string();
      std::free(real);
    }
    const std::string& root = *real_root_;
    if (root.empty()) return std::nullopt;
    if (target == root) return std::string_view();
    if (root == "/") return target.substr(1);
    if (target.size() > root.size() && target.substr(0, root.size()) == root && target[root.size()] == '/')
      return target.substr(root.size() + 1);
    return std::nullopt;
  }

  std::string root_;
  std::optional<std::string> real_root_;
};

// The parent directory of the source path joined with "FILE".
std::string files_folder(std::string_view source) {
  std::size_t slash = source.rfind('/');
  if (slash == std::string_view::npos) return "FILE";
  if (slash == 0) return "/FILE";
  return std::string(source.substr(0, slash)) + "/FILE";
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::size_t> first_heading(const text::ParsedGroup& g, std::string_view name) {
  for (std::size_t i = 0; i < g.headings.size(); ++i)
    if (g.headings[i] == name) return i;
  return std::nullopt;
}

void add(FindingsByRule& out, std::uint32_t line, std::string desc) {
  add_finding(out, kRule20, line, "FILE", std::move(desc));
}

void refuse(FindingsByRule& out, std::uint32_t line, std::string what, Refusal why) {
  add(out, line, what + " was not looked for on disk: " + std::string(refusal_reason(why)) + std::string(kOutsideTail));
}

}  // namespace

void check_files_on_disk(const text::ParsedFile& parsed, std::optional<std::string_view> files_source,
                         FindingsByRule& out) {
  if (!files_source) return;
  const text::ParsedGroup* file = parsed.group("FILE");
  if (!file) return;
  const std::string root = files_folder(*files_source);
  if (root.find('\0') != std::string::npos || !is_directory(root)) {
    add_finding(out, kRule20, std::nullopt, "FILE", std::string(kNoFolder));
    return;
  }
  const std::optional<std::size_t> fset_at = first_heading(*file, "FILE_FSET");
  if (!fset_at) return;
  const std::optional<std::size_t> name_at = first_heading(*file, "FILE_NAME");
  ConfinedWalker walker(root);
  std::vector<std::string_view> parts;
  std::vector<std::string> at;
  for (const text::DataRow& row : file->rows) {
    std::optional<std::string_view> fset = text::group_cell(*file, row, *fset_at);
    if (!fset || fset->empty()) continue;
    const std::string folder_shown = "'FILE/" + std::string(*fset) + "'";
    bool trailing = false;
    Refusal refused = split_declared(*fset, false, parts, trailing);
    at.clear();
    Kind folder = refused == Refusal::None ? walker.walk(at, parts) : Kind::Missing;
    if (folder == Kind::Outside) refused = Refusal::LinkOut;
    if (refused != Refusal::None) {
      refuse(out, row.line, "Declared FILE_FSET sub-folder " + folder_shown, refused);
      continue;
    }
    if (folder != Kind::Directory) {
      add(out, row.line, "Declared FILE_FSET sub-folder " + folder_shown + " is missing on disk.");
      continue;
    }
    std::optional<std::string_view> name = name_at ? text::group_cell(*file, row, *name_at) : std::nullopt;
    if (!name || name->empty()) continue;
    const std::string file_shown = "'FILE/" + std::string(*fset) + "/" + std::string(*name) + "'";
    refused = split_declared(*name, true, parts, trailing);
    // A name ending in a separator names a folder, never a regular file.
    Kind kind = refused == Refusal::None && !trailing ? walker.walk(at, parts) : Kind::Missing;
    if (kind == Kind::Outside) refused = Refusal::LinkOut;
    if (refused != Refusal::None) {
      refuse(out, row.line, "Declared file " + file_shown, refused);
    } else if (kind != Kind::Regular) {
      add(out, row.line, "Declared file " + file_shown + " is missing on disk.");
    }
  }
}

}  // namespace qdl::validate

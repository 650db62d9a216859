"""Large numbers under SF TYPEs, and their rounding by exact decimal arithmetic: the table the
spreadsheet reader's, the validator's and the Arrow writer's tests share."""

import decimal

# Every magnitude from 1e15 to 1e308 at 1, 2 and 3SF: a value at the TYPE's figures and one to round
# (ties, carries into the next decade and signs among them; the fourth of each list is below a
# double's largest at e308).
AT_FIGURES = {1: ["4", "9", "-7", "1", "3"], 2: ["4.1", "5.5", "-9.9", "1.2", "2.7"],
              3: ["1.23", "-4.56", "9.99", "1.01", "3.14"]}
TO_ROUND = {1: ["2.5", "9.6", "-4.4", "1.2345", "6.5"], 2: ["2.25", "9.96", "-4.05", "1.2345", "8.875"],
            3: ["6.6666", "9.9951", "-1.0005", "1.2345", "2.4449"]}
# (figures, the number's text)
LARGE_NUMBERS = [(p, text) for k in range(15, 309) for p in (1, 2, 3)
                 for text in (f"{AT_FIGURES[p][k % 5]}e{k}", f"{TO_ROUND[p][k % 5]}e{k}")]


def rounded_exactly(p, text):
    """The text's value at p significant figures, rounded at tens and above half away from zero."""
    exact = decimal.Decimal(text)
    with decimal.localcontext(decimal.Context(prec=1000, Emax=10000)):
        return exact.quantize(decimal.Decimal(1).scaleb(exact.adjusted() + 1 - p), decimal.ROUND_HALF_UP)


def positional(value):
    """A number's text without an exponent."""
    return format(decimal.Decimal(value), "f")

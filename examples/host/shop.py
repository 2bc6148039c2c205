"""A host application that lets its users script price rules in Vesk.

The shop exposes a config dict and two functions to every rule script:
    stock(sku)        the units in stock of a product (a KeyError for an unknown one)
    notify(message)   a message for the shop's staff
A rule script defines price(item), which the shop calls for each item of an
order. Scripts run with a time limit, an instruction budget and no access to
files, processes, the environment or input.

    python3 examples/host/shop.py [RULES.vesk]   (default: lib/rules.vesk beside it)
"""

import os
import sys

import vesk_lang

STOCK = {"apple": 40, "pear": 3, "plum": 0}
CONFIG = {"currency": "EUR", "discount": 0.1, "bulk": {"min_units": 10, "off": 0.5}}


def main(rules_path):
    messages = []
    output = []
    vesk = vesk_lang.Vesk(
        globals={"config": CONFIG},
        functions={"stock": lambda sku: STOCK[sku], "notify": messages.append},
        stdout=output.append,
        capabilities={"time"},
        time_limit=2.0,
        instruction_limit=1000000,
    )
    with open(rules_path, encoding="utf-8") as f:
        source = f.read()
    try:
        rules = vesk.run(source, rules_path, os.path.dirname(rules_path) or ".")
    except vesk_lang.CompileError as err:
        print("rules do not compile:", err)
        return 2
    print("rules define:", ", ".join(sorted(name for name in rules if not name.startswith("_"))))
    order = [{"sku": "apple", "units": 12, "unit_price": 0.5},
             {"sku": "pear", "units": 2, "unit_price": 1.25},
             {"sku": "plum", "units": 1, "unit_price": 2.0}]
    total = 0
    for item in order:
        try:
            price = vesk.call("price", item)
        except vesk_lang.VeskError as exc:
            print("  %-6s rejected: %s" % (item["sku"], exc.value))
            continue
        total += price
        print("  %-6s %6.2f %s" % (item["sku"], price, CONFIG["currency"]))
    print("total  %6.2f %s" % (total, CONFIG["currency"]))
    print("rules checked %d items" % vesk.bindings["checked"])
    for line in output:
        print("script said:", line, end="")
    for message in messages:
        print("staff notice:", message)
    return 0


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "lib", "rules.vesk")))

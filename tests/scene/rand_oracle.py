#!/usr/bin/python3
# The game's random sequence, independently of the program: a 64-bit state advanced as
# state * 0x5D588B656C078965 + 2531011; a draw is the state's high word, scaled into [0, bound)
# by a 64-bit product when a bound other than 0 is given.
#   rand_oracle.py SEED BOUND ...   (one value a line; a bound of "-" draws without a bound)
import sys

state = int(sys.argv[1], 0)
for bound in sys.argv[2:]:
    state = (state * 0x5D588B656C078965 + 2531011) % (1 << 64)
    high = state >> 32
    b = 0 if bound == "-" else int(bound, 0) % (1 << 32)
    print((high * b) >> 32 if b else high)

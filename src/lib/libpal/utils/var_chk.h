// Range check for integer settings read from outside.
#pragma once

// value, or fallback when value < min or (max != 0 and value > max). With a
// name the replacement is logged at warn.
int var_int_check(int value, const char* name, int min, int max, int fallback);

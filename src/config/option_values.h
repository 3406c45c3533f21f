// Option values: where a value comes from (glued or the next argument) and
// the conversions of value texts with their unit suffixes.
#pragma once

// argv[0] is the option, argv[1] the next argument (or null), argv[2] the one
// after it (or null). index is where a glued value begins inside argv[0].
// Sets *skiparg to 1 when the value is argv[1]. Never returns null.
const char* getoptvalp(char** argv, int index, int reqval, int* skiparg);

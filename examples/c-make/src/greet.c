/*
 * Returns a string literal, which callers must neither modify nor free.
 */
#include "greet.h"

const char* greeting(void) { return "hello from a build vantorquill watched"; }

/*
 * Shares one prototype between greet.c and main.c, guarded against repeated inclusion.
 */
#ifndef GREET_H
#define GREET_H
const char* greeting(void);
#endif

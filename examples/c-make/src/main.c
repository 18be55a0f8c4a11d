/*
 * Prints the greeting; puts adds the line feed itself.
 */
#include <stdio.h>

#include "greet.h"

int main(void) {
  puts(greeting());
  return 0;
}

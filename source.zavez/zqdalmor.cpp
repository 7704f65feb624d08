/*
 * Ignores its arguments, prints "not supported" and returns 0.
 */
#include "source.zavez/applets.h"
#include "source.zqapi/puts.h"

int zqdalmor_main(int, char **) {
  zqapi_puts("not supported\n");
  return 0;
}

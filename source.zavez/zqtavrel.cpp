/*
 * Prints that tavrel has nothing to do and always returns 0.
 */
#include "source.zavez/applets.h"
#include "source.zqapi/puts.h"

int zqtavrel_main(int, char **) {
  zqapi_puts("tavrel: nothing to do on this box\n");
  return 0;
}

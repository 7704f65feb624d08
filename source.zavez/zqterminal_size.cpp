/*
 * Prints the terminal's columns and rows as "columns, rows"; a value the query does not fill
 * prints as 0.
 */
#include "source.zavez/applets.h"
#include "source.zqapi/puts.h"
#include "source.zqapi/vt.h"

int zqterminal_size_main(int, char **) {
  int columns = 0, rows = 0;
  zqapi_get_terminal_size(&columns, &rows);
  zqapi_printf("%d, %d\n", columns, rows);
  return 0;
}

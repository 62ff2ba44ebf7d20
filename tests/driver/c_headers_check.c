/* The framework and driver headers compile as C. */
#include "iq/iq.h"
#include "spcball/event.h"
#include "spcball/spcball.h"

int c_headers_check_event_size(void) {
  return (int)sizeof(SpcballEvent);
}

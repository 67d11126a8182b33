// HTTP dates.
#pragma once

#include <ctime>

// The RFC 1123 date of when ("Sun, 06 Nov 1994 08:49:37 GMT"), or the empty text
// when it cannot be broken down. Library-owned text, valid until the next call.
const char* http_date_text(time_t when);

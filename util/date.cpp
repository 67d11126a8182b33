#include "util/date.h"

namespace {

constexpr std::size_t date_text_size = 128;
char date_text[date_text_size];

}  // namespace

const char* http_date_text(time_t when)
{
    date_text[0] = '\0';
    struct tm fields;
    if (!gmtime_r(&when, &fields))
        return date_text;
    strftime(date_text, date_text_size - 1, "%a, %d %b %Y %H:%M:%S GMT", &fields);
    return date_text;
}

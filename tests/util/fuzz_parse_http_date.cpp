// SPDX-License-Identifier: MIT
// libFuzzer target: parse_http_date on arbitrary bytes. The input is copied into
// a heap block of exactly its length plus the terminator, so AddressSanitizer
// stops any read past the text; any result must be -1 or an instant of the
// accepted years that reads back from its own HTTP date text, and errno must be
// left as it was.

#include "util/date.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr time_t last_accepted = 3155759999;  // Tue, 31 Dec 2069 23:59:59 GMT

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    char* text = static_cast<char*>(malloc(size + 1));
    if (!text)
        return 0;
    memcpy(text, data, size);
    text[size] = '\0';

    errno = EILSEQ;
    time_t when = parse_http_date(text);
    int error = errno;
    free(text);
    if (error != EILSEQ) {
        fprintf(stderr, "parse_http_date changed errno to %d\n", error);
        abort();
    }
    if (when == -1)
        return 0;
    if (when < 0 || when > last_accepted) {
        fprintf(stderr, "parse_http_date gave %lld, outside the accepted years\n",
                static_cast<long long>(when));
        abort();
    }
    time_t back = parse_http_date(http_date_text(when));
    if (back != when) {
        fprintf(stderr, "parse_http_date gave %lld, whose date text reads %lld\n",
                static_cast<long long>(when), static_cast<long long>(back));
        abort();
    }
    return 0;
}

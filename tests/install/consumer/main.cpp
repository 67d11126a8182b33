// SPDX-License-Identifier: MIT
// Uses both installed headers: a date from one module, a fail-fast copy from
// the other, so a missing header, routine or link option fails the build.
#include <util/date.h>
#include <util/util.h>

#include <cstdio>

int main()
{
    char* copy = xstrdup(http_date_text(0));
    std::printf("%s\n", copy);
    free_if_set(copy);
    return 0;
}

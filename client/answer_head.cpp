// SPDX-License-Identifier: MIT
// Keeping an answer's head as it arrives, its status line and its fields.
//
// Only complete lines count: a line that the bound or the end of the answer
// cut short could read as another value ("Age: 1" of "Age: 12"). Nothing past
// the empty line that closes the head is kept, so text in a body never counts,
// and nothing of an interim head, so its fields never count either.
#include "client/answer_head.h"

#include <cstring>
#include <strings.h>

namespace {

constexpr char status_prefix[] = "HTTP/";
constexpr std::size_t status_prefix_length = sizeof status_prefix - 1;

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// One kept line, without its LF and the CR before it.
struct line_span {
    const char* text;
    std::size_t length;
};

// The three-digit code of the kept status line as it reads, interim or not;
// no_status when it does not read as one.
int status_code(const answer_head& head)
{
    if (!head.has_head)
        return no_status;
    // The status line may be all there is: an answer that ends after it.
    const char* feed = static_cast<const char*>(memchr(head.bytes, '\n', head.length));
    std::size_t end = feed ? static_cast<std::size_t>(feed - head.bytes) : head.length;
    std::size_t i = status_prefix_length;
    while (i < end && !is_blank(head.bytes[i]) && head.bytes[i] != '\r')
        i++;  // the version
    if (i == end || !is_blank(head.bytes[i]))
        return no_status;
    while (i < end && is_blank(head.bytes[i]))
        i++;
    if (end - i < 3 || !is_digit(head.bytes[i]) || !is_digit(head.bytes[i + 1]) || !is_digit(head.bytes[i + 2]))
        return no_status;
    if (head.bytes[i] == '0' || (end - i > 3 && is_digit(head.bytes[i + 3])))
        return no_status;
    return (head.bytes[i] - '0') * 100 + (head.bytes[i + 1] - '0') * 10 + (head.bytes[i + 2] - '0');
}

// A status that another head follows: 1xx, but for 101, after which the
// connection speaks another protocol.
bool interim_status(int code) { return code >= 100 && code < 200 && code != 101; }

// Readies head for the head that follows an interim one: nothing is kept yet.
void start_next_head(answer_head* head)
{
    head->length = 0;
    head->has_head = false;
    head->line_end = 0;
    head->status_line_in = false;
    head->in_interim = false;
}

// The kept bytes that form complete lines: up to the last LF.
std::size_t complete_lines_end(const answer_head& head)
{
    if (!head.has_head)
        return 0;
    std::size_t end = head.length;
    while (end > 0 && head.bytes[end - 1] != '\n')
        end--;
    return end;
}

// The line at *position (before end), and *position moved past it.
bool next_line(const answer_head& head, std::size_t end, std::size_t* position, line_span* line)
{
    if (*position >= end)
        return false;
    const char* start = head.bytes + *position;
    const char* feed = static_cast<const char*>(memchr(start, '\n', end - *position));
    if (!feed)
        return false;
    std::size_t length = static_cast<std::size_t>(feed - start);
    *position += length + 1;
    if (length > 0 && start[length - 1] == '\r')
        length--;
    *line = {start, length};
    return true;
}

// True when line is a field named name; *value_start is then where its value begins.
bool field_named(line_span line, const char* name, std::size_t* value_start)
{
    const char* colon = static_cast<const char*>(memchr(line.text, ':', line.length));
    if (!colon)
        return false;
    std::size_t name_length = static_cast<std::size_t>(colon - line.text);
    // Blanks before the colon are not allowed, but cost nothing to read past.
    while (name_length > 0 && is_blank(line.text[name_length - 1]))
        name_length--;
    if (name_length != strlen(name) || strncasecmp(line.text, name, name_length) != 0)
        return false;
    *value_start = static_cast<std::size_t>(colon - line.text) + 1;
    return true;
}

// Appends the trimmed text to value (bounded by size, *used so far), one blank
// before it when value is not empty.
void append_trimmed(char* value, std::size_t size, std::size_t* used, const char* text, std::size_t length)
{
    while (length > 0 && is_blank(*text)) {
        text++;
        length--;
    }
    while (length > 0 && is_blank(text[length - 1]))
        length--;
    if (length == 0)
        return;
    if (*used > 0 && *used + 1 < size)
        value[(*used)++] = ' ';
    std::size_t room = size - 1 - *used;
    std::size_t copied = length < room ? length : room;
    memcpy(value + *used, text, copied);
    *used += copied;
    value[*used] = '\0';
}

}  // namespace

void reset_answer_head(answer_head* head)
{
    start_next_head(head);
    head->taken = 0;
    head->finished = false;
    head->ended = false;
}

bool feed_answer_head(answer_head* head, const char* data, std::size_t length)
{
    for (std::size_t i = 0; i < length && !head->finished; i++) {
        char c = data[i];
        if (!head->in_interim) {
            if (head->length < status_prefix_length && c != status_prefix[head->length]) {
                head->finished = true;  // no head at all: an HTTP/0.9-style answer
                break;
            }
            head->bytes[head->length++] = c;
            if (head->length == status_prefix_length)
                head->has_head = true;
        }
        head->taken++;
        // A LF right after a LF, or after a LF and a CR, closes the head.
        bool closes = c == '\n' && head->line_end != 0;
        if (c == '\n') {
            head->line_end = closes ? 0 : 1;
        } else if (c == '\r' && head->line_end == 1) {
            head->line_end = 2;
        } else {
            // A second CR makes a line of its own, not an empty one.
            head->line_end = 0;
        }
        if (closes && head->in_interim) {
            start_next_head(head);
        } else if (closes) {
            head->ended = true;
            head->finished = true;
        } else if (c == '\n' && !head->status_line_in) {
            head->status_line_in = true;
            // Once its status line shows an interim head, nothing of it is kept.
            if (interim_status(status_code(*head))) {
                head->in_interim = true;
                head->length = 0;
                head->has_head = false;
            }
        }
        if (head->taken == answer_head_bound)
            head->finished = true;
    }
    return !head->finished;
}

int read_answer_status(const answer_head& head)
{
    // An interim status line still kept was cut short before its line end:
    // the answer's own status never came.
    int code = status_code(head);
    return interim_status(code) ? no_status : code;
}

bool next_field_value(const answer_head& head, const char* name, std::size_t* position, char* value, std::size_t size,
                      std::size_t* length)
{
    if (size == 0)
        return false;
    std::size_t end = complete_lines_end(head);
    std::size_t at = *position;
    line_span line;
    if (at == 0 && !next_line(head, end, &at, &line))
        return false;  // not even the status line is complete
    std::size_t value_start;
    do {
        if (!next_line(head, end, &at, &line) || line.length == 0)
            return false;
    } while (is_blank(line.text[0]) || !field_named(line, name, &value_start));

    std::size_t used = 0;
    value[0] = '\0';
    append_trimmed(value, size, &used, line.text + value_start, line.length - value_start);
    // Folded continuation lines, begun by a blank, belong to the field.
    std::size_t next = at;
    while (next_line(head, end, &next, &line) && line.length > 0 && is_blank(line.text[0])) {
        append_trimmed(value, size, &used, line.text, line.length);
        at = next;
    }
    *position = at;
    *length = used;
    return true;
}

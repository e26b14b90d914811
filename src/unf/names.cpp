// File names between the UTF-16 of Windows and the UTF-8 the run uses everywhere else,
// exactly both ways, so that each name opens the file it names and no look-alike.
#include "platform.h"

#include <cstring>

// UTF-16 to UTF-8, where a lone surrogate is encoded as if it were a code point, so that
// the way back gives the very same name.
size_t NarrowName(const char16_t *Wide, char *Into) {
    size_t Count = 0;
    for (; *Wide != 0; Wide++) {
        unsigned long Point = *Wide;
        if (Point >= 0xD800 && Point < 0xDC00 && Wide[1] >= 0xDC00 && Wide[1] < 0xE000) {
            Point =
                0x10000 + ((Point - 0xD800) << 10) + (static_cast<unsigned long>(Wide[1]) - 0xDC00);
            Wide++;
        }
        unsigned char Bytes[4];
        size_t Length;
        if (Point < 0x80) {
            Bytes[0] = static_cast<unsigned char>(Point);
            Length = 1;
        } else if (Point < 0x800) {
            Bytes[0] = static_cast<unsigned char>(0xC0 | Point >> 6);
            Bytes[1] = static_cast<unsigned char>(0x80 | (Point & 0x3F));
            Length = 2;
        } else if (Point < 0x10000) {
            Bytes[0] = static_cast<unsigned char>(0xE0 | Point >> 12);
            Bytes[1] = static_cast<unsigned char>(0x80 | (Point >> 6 & 0x3F));
            Bytes[2] = static_cast<unsigned char>(0x80 | (Point & 0x3F));
            Length = 3;
        } else {
            Bytes[0] = static_cast<unsigned char>(0xF0 | Point >> 18);
            Bytes[1] = static_cast<unsigned char>(0x80 | (Point >> 12 & 0x3F));
            Bytes[2] = static_cast<unsigned char>(0x80 | (Point >> 6 & 0x3F));
            Bytes[3] = static_cast<unsigned char>(0x80 | (Point & 0x3F));
            Length = 4;
        }
        if (Into != nullptr)
            memcpy(Into + Count, Bytes, Length);
        Count += Length;
    }
    if (Into != nullptr)
        Into[Count] = '\0';
    return Count;
}

bool WidenName(const char *Name, char16_t *Into, size_t Room) {
    const unsigned char *At = reinterpret_cast<const unsigned char *>(Name);
    size_t Count = 0;
    while (*At != 0) {
        unsigned long Point = *At++;
        int More = Point >= 0xF0 ? 3 : Point >= 0xE0 ? 2 : Point >= 0xC0 ? 1 : 0;
        Point &= More == 3 ? 0x07 : More == 2 ? 0x0F : More == 1 ? 0x1F : 0x7F;
        for (; More > 0 && (*At & 0xC0) == 0x80; More--)
            Point = Point << 6 | (*At++ & 0x3F);
        // The units of this point, and room left for the NUL.
        if (Count + (Point >= 0x10000 ? 2 : 1) >= Room)
            return false;
        if (Point >= 0x10000) {
            Into[Count++] = static_cast<char16_t>(0xD800 + ((Point - 0x10000) >> 10));
            Point = 0xDC00 + ((Point - 0x10000) & 0x3FF);
        }
        Into[Count++] = static_cast<char16_t>(Point);
    }
    Into[Count] = 0;
    return true;
}

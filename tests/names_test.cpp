// Windows names between UTF-16 and UTF-8: every name must come back as the very same
// units, or the tool would open a file of another name.
#include "platform.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Narrowed(const std::u16string &Wide) {
    std::string Bytes(NarrowName(Wide.c_str(), nullptr), '\0');
    EXPECT_EQ(NarrowName(Wide.c_str(), Bytes.data()), Bytes.size());
    return Bytes;
}

std::u16string Widened(const std::string &Bytes) {
    std::u16string Wide(LongestName, u'\0');
    EXPECT_TRUE(WidenName(Bytes.c_str(), Wide.data(), Wide.size()));
    return Wide.c_str();
}

struct Name {
    const char *What;
    std::u16string Wide;
    std::string Bytes;
};

} // namespace

TEST(Names, ComeBackAsTheyWent) {
    const Name Cases[] = {
        {"plain letters", u"src.unf", "src.unf"},
        {"two-byte points", u"caf\u00e9.unf", "caf\xc3\xa9.unf"},
        {"three-byte points and a fullwidth backslash", u"\u03a9\uff3c.unf",
         "\xce\xa9\xef\xbc\xbc.unf"},
        {"a four-byte point from a surrogate pair", u"\U0001F600.unf", "\xf0\x9f\x98\x80.unf"},
        {"a lone high surrogate", std::u16string(u"a") + char16_t(0xD800) + u"b",
         "a\xed\xa0\x80"
         "b"},
        {"a lone low surrogate", std::u16string(u"a") + char16_t(0xDC00), "a\xed\xb0\x80"},
        {"a pair reversed", std::u16string(1, char16_t(0xDC00)) + char16_t(0xD800),
         "\xed\xb0\x80\xed\xa0\x80"},
    };
    for (const Name &Case : Cases) {
        EXPECT_EQ(Narrowed(Case.Wide), Case.Bytes) << Case.What;
        EXPECT_TRUE(Widened(Case.Bytes) == Case.Wide) << Case.What;
    }
}

// A name that does not fit the longest Windows path, NUL included, is refused, never cut.
TEST(Names, TooLongForWindowsIsRefused) {
    // Windows opens paths of up to 32767 UTF-16 units; with the NUL, 32768.
    ASSERT_EQ(LongestName, size_t{32767} + 1);
    std::u16string Wide(LongestName, u'\0');
    const std::string Fits(LongestName - 1, 'a');
    EXPECT_TRUE(WidenName(Fits.c_str(), Wide.data(), Wide.size()));
    const std::string Longer(LongestName, 'a');
    EXPECT_FALSE(WidenName(Longer.c_str(), Wide.data(), Wide.size()));
    const std::string FourByteAtTheEnd(LongestName - 2, 'a');
    EXPECT_FALSE(
        WidenName((FourByteAtTheEnd + "\xf0\x9f\x98\x80").c_str(), Wide.data(), Wide.size()))
        << "a surrogate pair cut in two";
}

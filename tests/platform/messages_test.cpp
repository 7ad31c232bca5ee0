// Texts looked up in a message catalogue file, whatever the locale: the Russian catalogue built
// from po/ru.po, its plural forms, and files that are no catalogue.

#include "platform/messages.h"
#include "support/temp_files.h"

#include <gtest/gtest.h>

namespace {

std::string RussianCatalogue() {
    return platform::LocaleFolder() + "ru/LC_MESSAGES/smtptest.mo";
}

TEST(Messages, TheBuiltCatalogueAnswersInRussian) {
    const platform::Messages ru = platform::Messages::FromFile(RussianCatalogue());
    ASSERT_TRUE(ru.Translated()) << RussianCatalogue();
    EXPECT_STREQ(ru.Tr("Recommended settings"), "Рекомендуемые настройки");
    EXPECT_EQ(platform::Fill(ru.Tr("port {1} cannot be reached: {2}"), {"587", "x"}),
              "порт 587 недоступен: x");
    // Without a translation, the original.
    EXPECT_STREQ(ru.Tr("no such text"), "no such text");
}

TEST(Messages, PluralFormsFollowTheCatalogue) {
    const platform::Messages ru = platform::Messages::FromFile(RussianCatalogue());
    const platform::Messages en;
    const struct {
        unsigned long n;
        const char* ru;
        const char* en;
    } cases[] = {{1, "{1} день", "{1} day"},    {2, "{1} дня", "{1} days"},
                 {4, "{1} дня", "{1} days"},    {5, "{1} дней", "{1} days"},
                 {11, "{1} дней", "{1} days"},  {12, "{1} дней", "{1} days"},
                 {21, "{1} день", "{1} days"},  {22, "{1} дня", "{1} days"},
                 {111, "{1} дней", "{1} days"}, {0, "{1} дней", "{1} days"}};
    for (const auto& c : cases) {
        EXPECT_STREQ(ru.TrN("{1} day", "{1} days", c.n), c.ru) << c.n;
        EXPECT_STREQ(en.TrN("{1} day", "{1} days", c.n), c.en) << c.n;
    }
}

TEST(Messages, AFileThatIsNoCatalogueLeavesEnglish) {
    testsupport::TempDir dir;
    std::string whole;
    {
        std::FILE* f = std::fopen(RussianCatalogue().c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
            whole.append(buffer, n);
        std::fclose(f);
    }
    const std::string files[] = {dir.File("missing.mo"), dir.Write("empty.mo", ""),
                                 dir.Write("text.mo", "msgid \"x\"\nmsgstr \"y\"\n"),
                                 // Cut inside the tables: offsets point past the end.
                                 dir.Write("cut.mo", whole.substr(0, 64)),
                                 dir.Write("half.mo", whole.substr(0, whole.size() / 2))};
    for (const std::string& file : files) {
        const platform::Messages m = platform::Messages::FromFile(file);
        EXPECT_FALSE(m.Translated()) << file;
        EXPECT_STREQ(m.Tr("Recommended settings"), "Recommended settings") << file;
    }
}

TEST(Messages, FillPutsArgumentsWhereTheTranslationWantsThem) {
    EXPECT_EQ(platform::Fill("{2} before {1}", {"a", "b"}), "b before a");
    // A placeholder with no argument, and braces that are no placeholder, stay.
    EXPECT_EQ(platform::Fill("{1} {3} {x} {", {"a"}), "a {3} {x} {");
    // An argument is not read again for placeholders.
    EXPECT_EQ(platform::Fill("{1}", {"{1}{2}"}), "{1}{2}");
}

} // namespace

#pragma once
// Texts in the user's language, looked up by their English original in a gettext message
// catalogue. English (the original) is what a text falls back to when it has no translation.

#include <memory>
#include <string>

namespace platform {

class Messages {
public:
    // English: every text as it is.
    Messages() = default;
    // gettext's lookup in `domain`, in the language the environment asks for (LANGUAGE, LC_ALL,
    // LC_MESSAGES, LANG; the program must have called setlocale and bound the domain).
    static Messages Gettext(const char* domain);
    // The catalogue in one file (msgfmt's .mo), whatever the locale says: for a front end whose
    // language is fixed. English when the file cannot be read or is not a catalogue.
    static Messages FromFile(const std::string& moPath);

    // The translation of msgid; msgid itself when there is none.
    const char* Tr(const char* msgid) const;
    // The form for count n: `one` or `many` in English; the catalogue's plural forms otherwise.
    const char* TrN(const char* one, const char* many, unsigned long n) const;
    // Whether texts come from a catalogue (false: English).
    bool Translated() const { return domain_ != nullptr || catalogue_ != nullptr; }

private:
    struct Catalogue;
    const char* domain_ = nullptr;
    std::shared_ptr<const Catalogue> catalogue_;
};

// `pattern` with {1}, {2}, ... replaced by the arguments (translations may reorder them).
std::string Fill(const char* pattern, std::initializer_list<std::string> args);

// Where the message catalogues of a program lie: beside its folder in share/locale (the same
// relation holds in the build tree, where the catalogues are built into <build>/share/locale).
std::string LocaleFolder();

} // namespace platform

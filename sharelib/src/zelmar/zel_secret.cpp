/*
 * True when the name, lowercased, contains any of the listed words anywhere, so "ApiKey" and
 * "monkey" both match.
 */
#include "zelmar/zel_secret.h"

#include <cctype>
#include <string>

bool zel_is_secret_name(std::string_view name)
{
    std::string lower(name);
    for (char &c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char *word : {"pwd", "pass", "token", "secret", "key"})
        if (lower.find(word) != std::string::npos)
            return true;
    return false;
}

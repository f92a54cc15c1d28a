// Every text the user sees is a key of the catalog of the program's default
// domain, looked up at the moment it is shown and never before.  The only
// untranslated texts are the "%s: " prefix of diagnostics and the version line.
#pragma once

#include <libintl.h>
#include <locale.h>

inline const char* tr(const char* key) { return dcgettext(nullptr, key, LC_MESSAGES); }

// Marks a key that is stored now and translated later, when it is shown.
#define N_(key) key

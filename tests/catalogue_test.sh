#!/bin/sh
# catalogue_test.sh XGETTEXT MSGCMP SOURCE_DIR: every English text of the program marked for
# the user's language (N_("..."), translated("...")) has its Russian words in po/ru.po.
set -eu
xgettext=$1 msgcmp=$2 source=$3
pot=$(mktemp)
trap 'rm -f "$pot"' EXIT
"$xgettext" --language=C++ --from-code=UTF-8 --keyword=N_ --keyword=translated --omit-header \
  -o "$pot" $(find "$source/app" "$source/dialogue" "$source/convert" "$source/replace" "$source/os" -name "*.cpp" -o -name "*.h" | sort)
# Fails, naming each text, where po/ru.po lacks it or leaves it untranslated or fuzzy.
"$msgcmp" "$source/po/ru.po" "$pot"
echo "every marked text has its Russian words ($(grep -c '^msgid' "$pot") texts)"

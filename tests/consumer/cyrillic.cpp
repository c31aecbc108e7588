/*
 * Forwards each line to kirdeco::str_chdo with the fixed arguments 1 and 2.
 */
#include "cyrillic.h"

#include <kirdeco/str_chdo.h>

std::string dos_to_windows(std::string_view line) { return kirdeco::str_chdo(line, 1, 2); }

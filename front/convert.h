#pragma once

#include "platform.h"

// Writes the whole input to the output, its letters recoded from CP866 to CP1251 and every
// line ended by CR LF.
void convert(platform::Input& input, platform::Output& output);

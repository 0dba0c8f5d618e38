// Placeholder until base lands.
#include "base/file.h"
#include "base/json.h"
#include "base/text.h"

#include "http/pages.h"

#include "protocols/protocols.h"

// Included by engine libraries of ours: declares every entry point of the list
// as an exported C function, so each definition must match its signature.
#pragma once

#include "eci_api.h"

ECI_ENTRY_POINTS(ECI_DECLARE_EXPORT)

/*
 * Defines the one global ProcessFlags object; every flag starts false.
 */
#include "config/process_flags.h"

ProcessFlags g_processFlags;

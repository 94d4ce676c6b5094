/* A stand-in engine for the loader's tests: every export of the real
 * library, each a weak default that returns zero. A stub library adds its
 * own translation units to override single exports with scripted ones. A
 * variant that must lack an export renames it on the command line
 * (-Dtarsel_x=...), so its default lands under another name. */
#define TARSEL_ENTRY(name) \
  __attribute__((weak, visibility("default"))) long name(void) { return 0; }
#include "tarsel_sys/entry_points.def"

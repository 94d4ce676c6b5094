/* A library of another interface version that still exports every name. */
__attribute__((visibility("default"))) int tarsel_abi_version(void) { return 999; }

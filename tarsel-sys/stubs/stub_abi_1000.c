/* Reports interface version 1000; as a strong definition it overrides a weak default. */
__attribute__((visibility("default"))) int tarsel_abi_version(void) { return 1000; }

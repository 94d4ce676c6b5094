/* A first C program against libtarsel: checks the interface version, prints
 * the versions of the packages the library was built from, converts a
 * timestamp to a TDB date and back, and asks a context of one planetary
 * ephemeris where the Earth is then.
 *
 * Usage: tarsel_hello [SPK GM_TPC]; by default the kernels under tests/data,
 * read from the source tree's root. */
#include <math.h>
#include <stdio.h>

#include "tarsel.h"

int main(int argc, char** argv) {
  if (tarsel_abi_version() != TARSEL_ABI_VERSION) {
    fprintf(stderr, "libtarsel speaks interface %d, this program was built for %d\n",
            (int)tarsel_abi_version(), TARSEL_ABI_VERSION);
    return 1;
  }
  char* versions = tarsel_version_string();
  if (versions == NULL) {
    const char* err = tarsel_last_error();
    fprintf(stderr, "tarsel_version_string failed: %s\n", err ? err : "(no message)");
    return 1;
  }
  printf("libtarsel, interface %d\n%s\n", (int)tarsel_abi_version(), versions);
  tarsel_string_free(versions);

  /* Apophis's close approach, as a TDB date and back. */
  const char* when = "2029-04-13T21:46:00Z";
  double mjd_tdb = 0.0;
  char text[64];
  if (tarsel_iso_to_mjd(when, 1, &mjd_tdb) != 0 ||
      tarsel_mjd_to_iso(1, text, sizeof text, mjd_tdb) != 0) {
    fprintf(stderr, "time conversion failed: %s\n", tarsel_last_error());
    return 1;
  }
  printf("%s is MJD %.9f TDB, which reads back as %s\n", when, mjd_tdb, text);

  const char* spk = argc > 2 ? argv[1] : "tests/data/kernels/de405_casacore_1959_2060.bsp";
  const char* gm = argc > 2 ? argv[2] : "tests/data/kernels/gm_de440.tpc";
  TarselContext* context = tarsel_context_new_minimal(spk, gm);
  if (context == NULL) {
    fprintf(stderr, "cannot load the ephemeris: %s\n", tarsel_last_error());
    return 1;
  }
  TarselStateResult states = {NULL, 0};
  const int32_t earth = 399, sun = 10, icrf = 0;
  if (tarsel_get_states(context, earth, sun, &mjd_tdb, 1, icrf, &states) != 0) {
    fprintf(stderr, "tarsel_get_states failed: %s\n", tarsel_last_error());
    tarsel_context_free(context);
    return 1;
  }
  const double* s = states.rows[0].state;
  printf("then the Earth is %.9f au from the Sun (%s)\n", sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]), spk);
  tarsel_state_result_free(&states);
  tarsel_context_free(context);
  return 0;
}

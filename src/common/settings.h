// Deployment settings: everything a camera maker sets without rebuilding.
//
// A key=value file (path in $KIV_CONFIG, default /etc/kiv.conf; a missing
// file at the default path is not an error, one that cannot be read is) and single keys overridden
// by the environment as KIV_<KEY> in upper case (KIV_CLOUD_FALLBACK_HOST...).
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Loads the file and the environment over the built-in defaults.
// Returns 0, or -1 with one line per problem (unknown key, bad value,
// unreadable file) written into err. On -1 the valid keys are still applied.
int kiv_settings_load(char *err, size_t errcap);

// Reports every KIV_ variable of the environment that names no setting
// (a misspelt KIV_CLOUD_FALLBAK_HOST would otherwise be ignored), except
// the few variables of that prefix that other programs of the system use
// (KIV_CONFIG, the lab's, the tests' and the benchmarks'). 0, or -1 with one
// line per name appended to err. The agent calls it; tools that share
// the settings run in shells full of such variables and do not.
int kiv_settings_check_environment(char *err, size_t errcap);

// The current value of a known key (never null for a known key); null for
// an unknown key.
const char *kiv_setting(const char *key);

// Sets one key after validating it; 0, or -1 for an unknown key or a bad
// value (message in err when err is not null).
int kiv_setting_set(const char *key, const char *value, char *err, size_t errcap);

// Restores every key to its built-in default (for tests).
void kiv_settings_reset(void);

#ifdef __cplusplus
}
#endif

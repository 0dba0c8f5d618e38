/* Linked into the program's executable only, together with the linker
 * option --wrap=OPENSSL_cpuid_setup (cmake/Libraries.cmake).
 *
 * The static OpenSSL runs its processor-feature probe from the .init section,
 * before main, in every process; most page views never use TLS. With the
 * wrap, that early call lands here and does nothing, and the probe runs when
 * curl is first set up (network/curl_init.cpp), before any TLS work. Later
 * calls from inside OpenSSL reach the real probe, which runs once. */
void __real_OPENSSL_cpuid_setup(void);

static int probe_allowed;

void __wrap_OPENSSL_cpuid_setup(void) {
  if (probe_allowed) __real_OPENSSL_cpuid_setup();
}

void quorvelan_tls_cpu_probe(void) {
  probe_allowed = 1;
  __real_OPENSSL_cpuid_setup();
}

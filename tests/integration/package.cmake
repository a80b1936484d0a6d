# The Debian package as a user meets it (tests/package/package-test): made
# with CPack from this build's programs, checked by lintian, installed with
# apt-get into a fresh debootstrap bookworm tree, a user's login there brings
# up the service that a page reaches over HTTPS trusted by the system store,
# and a purge leaves nothing behind. Needs root and a Debian mirror; the
# bookworm tree and the downloads are kept under <build>/package-test.
find_program(KESTROVA_DEBOOTSTRAP debootstrap PATHS /usr/sbin /sbin)
find_program(KESTROVA_LINTIAN lintian)
if(TARGET ARDEQKestrova AND TARGET ARDEQKestrovaMonitor AND TARGET ARDEQKestrovaWorker
   AND TARGET GpkiCardAdapter AND TARGET GpkiComponent)
  if(NOT KESTROVA_DEBOOTSTRAP OR NOT KESTROVA_LINTIAN)
    message(WARNING "debootstrap or lintian not found: the package test is left out (scripts/install-deps)")
  else()
    add_test(NAME package.install
      COMMAND bash ${CMAKE_SOURCE_DIR}/tests/package/package-test ${CMAKE_BINARY_DIR})
    set_tests_properties(package.install PROPERTIES LABELS "package;long" TIMEOUT 1200)
  endif()
endif()

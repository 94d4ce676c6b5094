# Links with LLVM's lld where it is installed (the bootstrap installs it): the
# build links some two hundred test executables and libraries, each tens of
# megabytes with the sanitiser runtime, and lld links them three times as
# fast as the default linker. Linking is most of a rebuild served from the
# compiler cache.
option(TARSEL_USE_LLD "Link with lld when it is available" ON)
if(TARSEL_USE_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld TARSEL_HAVE_LLD)
  if(TARSEL_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# The publisher's public key(s) that a build trusts for updates (VANTORY_UPDATE_PUBLIC_KEY, see
# README "Install"), turned into the source of builtin_update_keys(). src/updater uses it, and
# tests/updater/update_keys_test.cmake configures a project of a few lines around it, so every
# form of the value is tried without building the program.
#
# vantory_update_keys(KEYS OUTPUT): KEYS is a CMake list (two while a key is rotated) of PEM
# public-key files or base64 texts (the raw 32 bytes, or the DER of the PEM); none makes a
# development build. OUTPUT gets the C++ source made from src/updater/update_keys.cpp.in. A value
# that is no Ed25519 public key stops the configure and says why.
set(VANTORY_UPDATE_KEYS_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/../src/updater/update_keys.cpp.in)

function(vantory_update_keys keys output)
  set(work ${output}.keys)
  file(REMOVE_RECURSE ${work})
  file(MAKE_DIRECTORY ${work})
  set(update_keys "")
  set(update_key_count 0)
  foreach(key IN LISTS keys)
    find_program(OPENSSL_PROGRAM openssl REQUIRED)
    set(der ${work}/${update_key_count}.der)
    set(err "")
    if(EXISTS "${key}" AND NOT IS_DIRECTORY "${key}")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${key}")
      execute_process(COMMAND ${OPENSSL_PROGRAM} pkey -pubin -in "${key}" -outform DER -out ${der}
                      RESULT_VARIABLE rc ERROR_VARIABLE err)
      if(NOT rc EQUAL 0)
        string(STRIP "${err}" err)
        message(FATAL_ERROR "VANTORY_UPDATE_PUBLIC_KEY: '${key}' is not a PEM public-key file "
                            "(openssl pkey -pubin: ${err})")
      endif()
    elseif(key MATCHES "^[A-Za-z0-9+/]+=?=?$")
      file(WRITE ${der}.b64 "${key}")
      execute_process(COMMAND ${OPENSSL_PROGRAM} base64 -d -A -in ${der}.b64 -out ${der}
                      RESULT_VARIABLE rc ERROR_VARIABLE err)
      string(STRIP "${err}" err)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "VANTORY_UPDATE_PUBLIC_KEY: '${key}' is not base64 (openssl base64: ${err})")
      endif()
    else()
      # A path with a typo would otherwise be read as base64 and fail for a reason that hides it.
      message(FATAL_ERROR "VANTORY_UPDATE_PUBLIC_KEY: '${key}' is neither a file that exists nor base64")
    endif()
    set(hex "")
    if(EXISTS ${der})
      file(READ ${der} hex HEX)
    endif()
    string(LENGTH "${hex}" hex_len)
    math(EXPR size "${hex_len} / 2")
    # The DER of an Ed25519 public key is a fixed 12-byte prefix and the 32 raw bytes.
    if(hex_len EQUAL 88 AND hex MATCHES "^302a300506032b6570032100")
      string(SUBSTRING "${hex}" 24 64 hex)
    elseif(NOT hex_len EQUAL 64)
      message(FATAL_ERROR "VANTORY_UPDATE_PUBLIC_KEY: '${key}' is not an Ed25519 public key (${size} bytes, "
                          "neither the raw 32 nor the 44-byte DER of an Ed25519 key)")
    endif()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(APPEND update_keys "    {${bytes}},\n")
    math(EXPR update_key_count "${update_key_count} + 1")
  endforeach()
  file(REMOVE_RECURSE ${work})
  configure_file(${VANTORY_UPDATE_KEYS_TEMPLATE} ${output} @ONLY)
endfunction()

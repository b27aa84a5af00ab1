# VANTORY_UPDATE_PUBLIC_KEY in every form the README names, through cmake/UpdateKeys.cmake as the
# build runs it: a project of a few lines is configured once per value (no compiler, no build),
# and the source it generates must carry exactly the expected keys; a bad value must stop the
# configure with a message that names the value and the reason.
# Run: cmake -DTOP=<source folder> -DWORK=<scratch folder> -P update_keys_test.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/project)
file(WRITE ${WORK}/project/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)
project(update_keys NONE)
include(${TOP}/cmake/UpdateKeys.cmake)
vantory_update_keys(\"\${VANTORY_UPDATE_PUBLIC_KEY}\" \${CMAKE_BINARY_DIR}/update_keys.cpp)
")

# RFC 8032's test keys 1 and 2 (section 7.1), written out by hand in each form.
set(key1 d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a)
set(key2 3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c)
set(key1_raw "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=")
set(key1_der "MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=")
set(key2_raw "PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=")
set(key2_der "MCowBQYDK2VwAyEAPUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=")
set(key1_pem ${WORK}/key1.pub)
file(WRITE ${key1_pem} "-----BEGIN PUBLIC KEY-----\n${key1_der}\n-----END PUBLIC KEY-----\n")
set(key2_pem ${WORK}/key2.pub)
file(WRITE ${key2_pem} "-----BEGIN PUBLIC KEY-----\n${key2_der}\n-----END PUBLIC KEY-----\n")
# What a publisher may give by mistake: the private key, an X25519 key (same DER size, another
# algorithm), a key cut by a byte, a path that is not there.
set(private_pem ${WORK}/signing.pem)
file(WRITE ${private_pem} "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n-----END PRIVATE KEY-----\n")
set(x25519_der "MCowBQYDK2VuAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=")
set(short_raw "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHUQ==")

set(failures 0)
set(case 0)
# configure(NAME VALUE): the configure's exit code in `rc`, its output (blanks folded) in `said`,
# the generated source in `source`.
function(configure name value)
  math(EXPR n "${case} + 1")
  set(case ${n} PARENT_SCOPE)
  set(build ${WORK}/build-${n})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${WORK}/project -B ${build} "-DVANTORY_UPDATE_PUBLIC_KEY=${value}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \t\r\n]+" " " said "${out} ${err}")
  set(source "")
  if(EXISTS ${build}/update_keys.cpp)
    file(READ ${build}/update_keys.cpp source)
  endif()
  set(rc ${rc} PARENT_SCOPE)
  set(said "${said}" PARENT_SCOPE)
  set(source "${source}" PARENT_SCOPE)
endfunction()

function(fail name why)
  message(SEND_ERROR "${name}: ${why}")
endfunction()

# The array rows the source must hold for the given hex keys, in order.
function(rows out)
  set(text "")
  foreach(hex IN LISTS ARGN)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(APPEND text "    {${bytes}},\n")
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Accepted values: NAME | VALUE | the keys, as hex, in the order given.
foreach(row
    "a PEM public-key file|${key1_pem}|${key1}"
    "base64 of the raw 32 bytes|${key1_raw}|${key1}"
    "base64 of the DER|${key1_der}|${key1}"
    "two keys while rotating: PEM files|${key1_pem}\;${key2_pem}|${key1}\;${key2}"
    "two keys while rotating: a file and base64, new key first|${key2_raw}\;${key1_pem}|${key2}\;${key1}")
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 name)
  list(GET fields 1 value)
  list(SUBLIST fields 2 -1 keys)
  string(REPLACE "\\;" ";" value "${value}")
  configure("${name}" "${value}")
  list(LENGTH keys count)
  rows(expected ${keys})
  if(NOT rc EQUAL 0)
    fail("${name}" "the configure failed: ${said}")
  elseif(NOT source MATCHES "#if ${count} > 0")
    fail("${name}" "the source does not count ${count} key(s):\n${source}")
  else()
    string(FIND "${source}" "{\n${expected}}" at)
    if(at EQUAL -1)
      fail("${name}" "the source does not hold exactly the keys ${keys}:\n${source}")
    endif()
  endif()
endforeach()

# No value: a development build, no key at all.
configure("no key" "")
if(NOT rc EQUAL 0 OR NOT source MATCHES "#if 0 > 0" OR source MATCHES "0x")
  fail("no key" "expected a source without keys (exit ${rc}): ${said}\n${source}")
endif()

# Refused values: NAME | VALUE | what the message must say.
foreach(row
    "not base64, not a file|not a key!|'not a key!' is neither a file that exists nor base64"
    "a key file that is not there|${WORK}/missing.pub|'${WORK}/missing.pub' is neither a file that exists nor base64"
    "the private key's file|${private_pem}|'${private_pem}' is not a PEM public-key file"
    "a key cut by a byte|${short_raw}|'${short_raw}' is not an Ed25519 public key (31 bytes"
    "an X25519 key|${x25519_der}|'${x25519_der}' is not an Ed25519 public key (44 bytes"
    "base64 that decodes to nothing|QQ|'QQ' is not an Ed25519 public key (0 bytes"
    "two keys, the second bad|${key1_raw}\;${short_raw}|'${short_raw}' is not an Ed25519 public key")
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 name)
  list(GET fields 1 value)
  list(GET fields 2 message)
  string(REPLACE "\\;" ";" value "${value}")
  configure("${name}" "${value}")
  string(FIND "${said}" "VANTORY_UPDATE_PUBLIC_KEY: ${message}" at)
  if(rc EQUAL 0)
    fail("${name}" "the configure passed")
  elseif(at EQUAL -1)
    fail("${name}" "the message does not say \"${message}\": ${said}")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK})

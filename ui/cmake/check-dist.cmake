# Fails unless DIST holds exactly the three files the application embeds.
file(GLOB_RECURSE found RELATIVE "${DIST}" "${DIST}/*")
list(SORT found)
set(expected "assets/index-DAc54lnX.css;assets/index-QYu10mdS.js;index.html")
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "the page build in ${DIST} holds [${found}], expected [${expected}]")
endif()

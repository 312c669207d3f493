# Installs the pinned Agents of package-lock.json into DEST (in the build
# tree) with `npm ci --ignore-scripts`, unless DEST already holds what this
# lock names: the check is by content, so a rebuild with the same lock
# reuses the install. The Agents' own install scripts are not run; the tests
# start the platform binaries the packages carry.
#   cmake -DSRC=<dir> -DDEST=<dir> -DNPM=<npm> -DSTAMP=<file> -P npm_ci.cmake
file(MAKE_DIRECTORY ${DEST})
file(LOCK ${DEST}/.npm-ci.lock GUARD PROCESS TIMEOUT 1800 RESULT_VARIABLE lock_result)
if(NOT lock_result EQUAL 0)
  message(FATAL_ERROR "real agents: cannot lock ${DEST}/.npm-ci.lock: ${lock_result}")
endif()
file(READ ${SRC}/package-lock.json wanted)
set(installed "")
if(EXISTS ${DEST}/node_modules/.tavrin-installed-lock.json)
  file(READ ${DEST}/node_modules/.tavrin-installed-lock.json installed)
endif()
if(NOT installed STREQUAL wanted)
  message(STATUS "real agents: npm ci --ignore-scripts")
  configure_file(${SRC}/package.json ${DEST}/package.json COPYONLY)
  configure_file(${SRC}/package-lock.json ${DEST}/package-lock.json COPYONLY)
  execute_process(COMMAND ${NPM} ci --ignore-scripts --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY ${DEST} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "real agents: npm ci failed (${rc})")
  endif()
  file(WRITE ${DEST}/node_modules/.tavrin-installed-lock.json "${wanted}")
endif()
file(TOUCH ${STAMP})

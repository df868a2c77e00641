foreach(name ${NAMES})
  file(CREATE_LINK ${STUB} ${DIR}/${name} SYMBOLIC)
endforeach()

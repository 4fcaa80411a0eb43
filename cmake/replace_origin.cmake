# Rewrites the default public web origin in the copied pet package files.
file(GLOB_RECURSE files ${DIR}/*.json)
foreach(f IN LISTS files)
  file(READ ${f} text)
  string(REPLACE "${FROM}" "${TO}" text "${text}")
  file(WRITE ${f} "${text}")
endforeach()

; The version resource of the setup program and of the uninstall
; programs, from VERSION (two to four numbers), PUBLISHER and the
; licence's copyright line.
!searchparse /file "${__FILEDIR__}/../../LICENSE" "Copyright " COPYRIGHT_HOLDERS
!macro VERSION_RESOURCE description filename
  !searchparse /noerrors "${VERSION}.0.0.0." "" VI_MAJOR "." VI_MINOR "." VI_PATCH "." VI_BUILD "."
  VIProductVersion "${VI_MAJOR}.${VI_MINOR}.${VI_PATCH}.${VI_BUILD}"
  VIFileVersion "${VI_MAJOR}.${VI_MINOR}.${VI_PATCH}.${VI_BUILD}"
  VIAddVersionKey /LANG=0 "ProductName" "Tarnwick"
  VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
  VIAddVersionKey /LANG=0 "FileDescription" "${description}"
  VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
  VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
  VIAddVersionKey /LANG=0 "OriginalFilename" "${filename}"
  VIAddVersionKey /LANG=0 "LegalCopyright" "Copyright ${COPYRIGHT_HOLDERS}"
!macroend

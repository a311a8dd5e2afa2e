#!/usr/bin/env bash
# arm64-check.sh [BUILD_DIR]: checks the images of an ARM64 Windows build
# tree (default build/windows-arm64), which emulation cannot tell (Wine
# offers DLLs a Windows machine lacks):
#   - trawld.exe is there;
#   - every executable in the tree (trawld.exe, each test binary) is a PE32+
#     image for ARM64 (machine 0xaa64);
#   - each imports only Windows system DLLs (no C++ runtime, unwinder,
#     pthreads or zlib DLL that a Windows machine would lack).
# Prints one line per executable and exits non-zero on the first kind of
# failure it finds (after checking them all).
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=${1:-build/windows-arm64}
readobj=/usr/lib/llvm-14/bin/llvm-readobj

# DLLs every ARM64 Windows installation has; matched case-insensitively.
# msvcrt.dll is not among them on purpose: the runtime is built for UCRT.
system_dll='^(kernel32|kernelbase|ntdll|advapi32|user32|gdi32|shell32|shlwapi|ole32|oleaut32|comdlg32|winspool\.drv|uuid|ws2_32|mswsock|bcrypt|crypt32|secur32|userenv|psapi|version|rpcrt4|dbghelp|ucrtbase|api-ms-win-[a-z0-9-]+)(\.dll)?$'

main=$dir/engine/cmd/trawld/trawld.exe
status=0
if [[ ! -f $main ]]; then
  echo "arm64-check: $main is missing" >&2
  status=1
fi

mapfile -t exes < <(find "$dir" -name '*.exe' -type f -not -path '*/CMakeFiles/*' | sort)
if [[ ${#exes[@]} -eq 0 ]]; then
  echo "arm64-check: no executables under $dir" >&2
  exit 1
fi

for exe in "${exes[@]}"; do
  headers=$("$readobj" --file-headers --coff-imports "$exe" 2>&1) || {
    echo "arm64-check: $exe: not a readable COFF image" >&2; status=1; continue; }
  machine=$(sed -n 's/^ *Machine: \([A-Z_0-9]*\).*/\1/p' <<<"$headers" | head -n1)
  magic=$(sed -n 's/^ *Magic: \(0x[0-9A-Fa-f]*\).*/\1/p' <<<"$headers" | head -n1)
  dlls=$(sed -n 's/^ *Name: \(.*\.[dD][lL][lL]\)$/\1/p' <<<"$headers" | sort -fu)
  problems=()
  [[ $machine == IMAGE_FILE_MACHINE_ARM64 ]] || problems+=("machine ${machine:-unknown}")
  [[ ${magic,,} == 0x20b ]] || problems+=("optional header ${magic:-missing}, not PE32+")
  while read -r dll; do
    [[ -z $dll ]] && continue
    [[ ${dll,,} =~ $system_dll ]] || problems+=("imports $dll")
  done <<<"$dlls"
  if [[ ${#problems[@]} -eq 0 ]]; then
    echo "ok   $exe (PE32+ ARM64, $(wc -l <<<"$dlls") system DLLs)"
  else
    echo "FAIL $exe: $(IFS=';'; echo "${problems[*]}")"
    status=1
  fi
done
echo "arm64-check: ${#exes[@]} executables checked" >&2
exit $status

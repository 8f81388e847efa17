#!/usr/bin/env bash
# The updater imports exactly these system functions and nothing else: no C run time, no other
# library. Prints the import table and the size on failure.
set -euo pipefail
exe=$1
expected="BCRYPT.dll:BCryptCloseAlgorithmProvider
BCRYPT.dll:BCryptCreateHash
BCRYPT.dll:BCryptDestroyHash
BCRYPT.dll:BCryptFinishHash
BCRYPT.dll:BCryptGetProperty
BCRYPT.dll:BCryptHashData
BCRYPT.dll:BCryptOpenAlgorithmProvider
KERNEL32.dll:CloseHandle
KERNEL32.dll:CreateFileW
KERNEL32.dll:CreateProcessW
KERNEL32.dll:ExitProcess
KERNEL32.dll:GetCommandLineW
KERNEL32.dll:GetCurrentDirectoryW
KERNEL32.dll:GetFullPathNameW
KERNEL32.dll:LocalAlloc
KERNEL32.dll:LocalFree
KERNEL32.dll:OpenProcess
KERNEL32.dll:ReadFile
KERNEL32.dll:SetCurrentDirectoryW
KERNEL32.dll:SetFileInformationByHandle
KERNEL32.dll:WaitForSingleObject
SHELL32.dll:CommandLineToArgvW"
dump=$(x86_64-w64-mingw32-objdump -p "$exe")
# The import section lists "DLL Name: X" and then one "<hint> <name>" line per function.
actual=$(awk '
  /DLL Name:/ { dll = toupper($3); sub(/\.DLL$/, ".dll", dll); next }
  dll != "" && /^\t[0-9a-f]+[ \t]+[0-9]+[ \t]+[A-Za-z_]/ { print dll ":" $3; next }
  dll != "" && /^$/ { dll = "" }
' <<<"$dump" | sort)
if [ "$actual" != "$expected" ]; then
  echo "unexpected imports of $exe:"
  echo "$actual"
  echo "--- expected:"
  echo "$expected"
  exit 1
fi
if ! grep -q 'Subsystem.*(Windows GUI)' <<<"$dump"; then
  echo "$exe is not a GUI-subsystem program:"
  grep Subsystem <<<"$dump" || true
  exit 1
fi
echo "$exe: $(stat -c %s "$exe") bytes, imports:" $actual

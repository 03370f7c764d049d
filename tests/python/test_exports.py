"""The built extension file: its one export and the shared libraries it needs.

Reads the ELF file itself (no binutils needed): the dynamic symbol table for
the symbols the file defines and exports, the dynamic section for the
libraries it needs at run time."""

import struct
import sys
from pathlib import Path

import pytest

import quorvanet

EXTENSION = Path(quorvanet.__file__)

SHT_DYNAMIC, SHT_DYNSYM = 6, 11
DT_NEEDED = 1
SHN_UNDEF = 0
STB_LOCAL = 0
STV_HIDDEN, STV_INTERNAL = 2, 1


def read_elf64(path):
    """(exported symbol names, needed library names) of a little-endian ELF64
    shared object."""
    data = path.read_bytes()
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        pytest.skip(f"{path.name} is not a little-endian ELF64 file")
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]

    def string(table, offset):
        start = sections[table][4] + offset
        return data[start:data.index(b"\0", start)].decode()

    exported, needed = set(), []
    for _name, kind, _flags, _addr, offset, size, link, _info, _align, entsize in sections:
        if kind == SHT_DYNSYM:
            for pos in range(offset + entsize, offset + size, entsize):  # entry 0 is the null symbol
                st_name, st_info, st_other, st_shndx = struct.unpack_from("<IBBH", data, pos)
                binding, visibility = st_info >> 4, st_other & 3
                if st_shndx != SHN_UNDEF and binding != STB_LOCAL and visibility not in (STV_HIDDEN, STV_INTERNAL):
                    exported.add(string(link, st_name))
        elif kind == SHT_DYNAMIC:
            for pos in range(offset, offset + size, entsize):
                tag, value = struct.unpack_from("<qQ", data, pos)
                if tag == DT_NEEDED:
                    needed.append(string(link, value))
    return exported, needed


pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="ELF extension files only")


def test_the_only_export_is_the_module_init_function():
    exported, _ = read_elf64(EXTENSION)
    assert exported == {"PyInit_quorvanet"}


def test_needs_no_libdeflate_runtime():
    _, needed = read_elf64(EXTENSION)
    assert needed, "a dynamically linked extension needs at least libc"
    assert [name for name in needed if "deflate" in name] == []

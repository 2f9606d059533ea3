"""Reads the Windows resources back out of the built program.

    resources_test.py PROGRAM.exe

The icon group 32512 with six PNG images (32, 16, 24, 48, 64, 256 pixels, 32 bits each, in that
order), the manifest (the common-controls dependency, Windows 10 and 11 as supported systems,
per-monitor DPI awareness and long paths, no execution level), the version
information with exactly its five strings, and the graphical subsystem.
"""
import struct
import sys
import unittest
import xml.etree.ElementTree as ET

import pefile

PROGRAM = sys.argv.pop(1)
RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24


class Resources(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pe = pefile.PE(PROGRAM)
        cls.resources = {}
        for kind in cls.pe.DIRECTORY_ENTRY_RESOURCE.entries:
            for item in kind.directory.entries:
                for language in item.directory.entries:
                    data = cls.pe.get_data(language.data.struct.OffsetToData, language.data.struct.Size)
                    cls.resources.setdefault(kind.id, {})[item.id] = data

    def test_graphical_subsystem(self):
        self.assertEqual(self.pe.OPTIONAL_HEADER.Subsystem, pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"])

    def test_icon_group_holds_six_png_images_in_order(self):
        self.assertEqual(list(self.resources[RT_GROUP_ICON]), [32512])
        group = self.resources[RT_GROUP_ICON][32512]
        reserved, kind, count = struct.unpack_from("<HHH", group)
        self.assertEqual((reserved, kind, count), (0, 1, 6))
        sizes = []
        for i in range(count):
            width, height, colours, _, planes, bits, size, icon_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
            image = self.resources[RT_ICON][icon_id]
            self.assertEqual(image[:8], b"\x89PNG\r\n\x1a\n")
            png_width, png_height, depth, colour_type = struct.unpack(">IIBB", image[16:26])
            self.assertEqual((png_width, png_height), (width or 256, height or 256))
            self.assertEqual((depth, colour_type, bits, planes, colours), (8, 6, 32, 1, 0))
            self.assertEqual(size, len(image))
            sizes.append(png_width)
        self.assertEqual(sizes, [32, 16, 24, 48, 64, 256])

    def test_manifest_asks_for_common_controls_the_monitors_scale_long_paths_and_nothing_else(self):
        self.assertEqual(list(self.resources[RT_MANIFEST]), [1])
        text = self.resources[RT_MANIFEST][1]
        root = ET.fromstring(text)
        v1, v3 = "{urn:schemas-microsoft-com:asm.v1}", "{urn:schemas-microsoft-com:asm.v3}"
        compatibility = "{urn:schemas-microsoft-com:compatibility.v1}"
        ws2005 = "{http://schemas.microsoft.com/SMI/2005/WindowsSettings}"
        ws2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
        self.assertEqual(root.tag, v1 + "assembly")
        self.assertEqual([child.tag for child in root],
                         [v1 + "dependency", compatibility + "compatibility", v3 + "application"])
        identities = root.findall(f"{v1}dependency/{v1}dependentAssembly/{v1}assemblyIdentity")
        self.assertEqual(len(identities), 1)
        self.assertEqual(identities[0].attrib, {
            "type": "win32", "name": "Microsoft.Windows.Common-Controls", "version": "6.0.0.0",
            "processorArchitecture": "*", "publicKeyToken": "6595b64144ccf1df", "language": "*"})
        # Windows 10 and 11 share one identifier.
        self.assertEqual([os.attrib for os in root.findall(f"{compatibility}compatibility/{compatibility}application/*")],
                         [{"Id": "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}])
        settings = root.find(f"{v3}application/{v3}windowsSettings")
        self.assertEqual({child.tag: child.text.strip() for child in settings}, {
            ws2005 + "dpiAware": "true/pm",
            ws2016 + "dpiAwareness": "PerMonitorV2, PerMonitor",
            ws2016 + "longPathAware": "true"})
        self.assertNotIn(b"requestedExecutionLevel", text)

    def test_version_information(self):
        fixed = self.pe.VS_FIXEDFILEINFO[0]
        self.assertEqual((fixed.FileVersionMS, fixed.FileVersionLS), (0x00000001, 0))
        self.assertEqual((fixed.ProductVersionMS, fixed.ProductVersionLS), (0x00000001, 0))
        self.assertEqual(fixed.FileType, 1)  # VFT_APP
        tables, translations = [], []
        for info in self.pe.FileInfo[0]:
            if info.Key == b"StringFileInfo":
                tables += info.StringTable
            elif info.Key == b"VarFileInfo":
                translations += [var.entry for var in info.Var]
        self.assertEqual([table.LangID for table in tables], [b"000004b0"])
        self.assertEqual(tables[0].entries, {
            b"CompanyName": b"zorv", b"FileDescription": b"Zorv", b"FileVersion": b"0.1.0",
            b"ProductName": b"Zorv", b"ProductVersion": b"0.1.0"})
        self.assertEqual(translations, [{b"Translation": "0x0000 0x04b0"}])


unittest.main()

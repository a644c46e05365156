"""The manual page documents every option the binary's usage text lists."""

import os
import re
import subprocess

from conftest import source_dir


def test_every_option_of_the_usage_text_is_in_the_manual_page(tolvex_binary):
    usage = subprocess.run([tolvex_binary, "--help"], capture_output=True, text=True, timeout=10).stdout
    options = set(re.findall(r"^  (--[a-z0-9-]+)", usage, re.M))
    assert "--bind" in options and "--version" in options
    with open(os.path.join(source_dir(), "packaging", "tolvex.1")) as f:
        manual = f.read().replace("\\-", "-")
    # Each option is the subject of a tagged paragraph (.TP followed by a bold line).
    documented = set(re.findall(r"^\.B[IR]? (--[a-z0-9-]+)", manual, re.M))
    documented |= set(re.findall(r'" (--[a-z0-9-]+)', manual))  # the second and third of a .BI line
    assert options - documented == set()

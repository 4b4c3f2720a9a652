"""scripts/check-layers on small fixture trees: what it lets through and
every way an include can point upward, each reported as file:line."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-layers")

# The tree every case starts from: one source per layer, each including the
# layer below it, and a platform library.
BASE_TREE = {
    "platform/lumo-core/include/lumo/core/v0/result.h": "#pragma once\n",
    "platform/lumo-core/src/result.cpp": '#include <lumo/core/v0/result.h>\n#include "detalhe.h"\n',
    "platform/lumo-core/src/detalhe.h": "#pragma once\n",
    "src/app/log.h": "#pragma once\n#include <lumo/core/v0/result.h>\n",
    "src/app/entidade/empresa.h": '#pragma once\n#include "app/log.h"\n',
    "src/email/email.h": '#pragma once\n#include "app/entidade/empresa.h"\n',
    "src/app/servico/status.h": '#pragma once\n#include "app/log.h"\n',
    "src/app/status.cpp": '#include "app/servico/status.h"\n',
    "src/app/servico/instalacao.h": '#pragma once\n#include "app/entidade/empresa.h"\n#include "status.h"\n',
    "src/app/canc/rules.h": '#pragma once\n#include "app/servico/instalacao.h"\n',
    "src/app/grpc/server.h": '#pragma once\n#include "app/servico/instalacao.h"\n',
    "src/app/grpc/configuracao/instalacao.cpp": '#include "app/grpc/server.h"\n',
    "src/app/brisel/server.h": '#pragma once\n#include "app/canc/rules.h"\n#include "app/printermanager/pm.h"\n',
    "src/app/brisel/processo/recuperaempresas.cpp": '#include "app/backup/backup.h"\n#include "../server.h"\n',
    "src/app/printermanager/pm.h": '#pragma once\n#include "briselprocesso/bp.h"\n',
    "src/app/backup/backup.h": "#pragma once\n#include <vector>\n#include <QString>\n",
    "src/briselprocesso/bp.h": '#pragma once\n#include "app/brisel/server.h"\n',
    "src/app/daemons.h": '#pragma once\n#include "app/grpc/server.h"\n#include "app/brisel/server.h"\n',
    "src/main.cpp": '#include "app/daemons.h"\n',
}

# (what the case shows, files added or replaced, the faults expected)
CASES = [
    ("every layer including its own and the ones below", {}, []),
    ("the base including a service",
     {"src/app/log.cpp": '#include "app/log.h"\n\n#include "app/servico/instalacao.h"\n'},
     ["src/app/log.cpp:3: base includes src/app/servico/instalacao.h of servicos"]),
    ("an entity including a front-end",
     {"src/app/entidade/empresa.cpp": '  #  include "app/grpc/server.h"\n'},
     ["src/app/entidade/empresa.cpp:1: base includes src/app/grpc/server.h of grpc"]),
    ("the service categories are base: they include no other service",
     {"src/app/servico/status.cpp": '#include "app/servico/status.h"\n#include "app/servico/instalacao.h"\n'},
     ["src/app/servico/status.cpp:2: base includes src/app/servico/instalacao.h of servicos"]),
    ("one front-end including the other",
     {"src/app/grpc/conversao.cpp": '#include "app/brisel/server.h"\n'},
     ["src/app/grpc/conversao.cpp:1: grpc includes src/app/brisel/server.h of brisel"]),
    ("the Brisel side including gRPC",
     {"src/app/backup/backup.cpp": '#include "app/backup/backup.h"\n#include "app/grpc/server.h"\n'},
     ["src/app/backup/backup.cpp:2: brisel includes src/app/grpc/server.h of grpc"]),
    ("a service including the start-up",
     {"src/app/canc/download.cpp": '#include "../daemons.h"\n'},
     ["src/app/canc/download.cpp:1: servicos includes src/app/daemons.h of daemons"]),
    ("a platform library including the system",
     {"platform/lumo-core/src/log.cpp": '#include <lumo/core/v0/result.h>\n#include "app/log.h"\n'},
     ["platform/lumo-core/src/log.cpp:2: platform includes src/app/log.h of base"]),
    ("a folder with no layer", {"src/app/novo/coisa.cpp": '#include "app/log.h"\n'},
     ["src/app/novo/coisa.cpp:1: in no layer; add its folder to PLACES in scripts/check-layers"]),
    ("a commented-out include is not an include",
     {"src/app/log.cpp": '// #include "app/grpc/server.h"\n/* #include "app/daemons.h" */\n'}, []),
    ("two faults in one file, in line order",
     {"src/app/xml.cpp": '#include "app/daemons.h"\n#include "app/log.h"\n#include "app/brisel/server.h"\n'},
     ["src/app/xml.cpp:1: base includes src/app/daemons.h of daemons",
      "src/app/xml.cpp:3: base includes src/app/brisel/server.h of brisel"]),
]


def run(tree):
    with tempfile.TemporaryDirectory() as root:
        for path, text in tree.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        p = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
        return p.returncode, p.stdout.splitlines(), p.stderr


class CheckLayers(unittest.TestCase):
    def test_cases(self):
        for what, changes, faults in CASES:
            with self.subTest(what):
                code, lines, err = run({**BASE_TREE, **changes})
                self.assertEqual(lines, faults, err)
                self.assertEqual(code, 1 if faults else 0)

    def test_this_repository(self):
        p = subprocess.run([sys.executable, SCRIPT], capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)


if __name__ == "__main__":
    unittest.main()

"""The many-name fixture of the benchmark: N names n0.many.test ... with a cache entry each.

Each entry is a P-256 key of its own and a chain as an authority hands it out: a leaf for
the name (90 days, valid now) and the one intermediate that issued every leaf, so that
the server can share the intermediate between names. Clients trust the root, which no
chain holds. With the cache, a names file of one DNSNAME=UPSTREAM line per name.

  python3 bench/many_names.py DIR N UPSTREAM   writes DIR/cache/, DIR/names, DIR/sni, DIR/root.pem
"""

import datetime
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID


def name_of(i):
    return f"n{i}.many.test"


def _ca(subject, key, issuer, issuer_key, now):
    return (x509.CertificateBuilder()
            .subject_name(subject).issuer_name(issuer)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=3650))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(issuer_key, hashes.SHA256()))


def write_fixture(directory, count, upstream):
    """Writes the fixture (kept when it is there already for this count); returns the paths."""
    cache = os.path.join(directory, "cache")
    paths = {"cache": cache, "names": os.path.join(directory, "names"), "sni": os.path.join(directory, "sni"),
             "root": os.path.join(directory, "root.pem")}
    done = os.path.join(directory, f"done-{count}")
    if not os.path.exists(done):
        os.makedirs(cache, mode=0o700, exist_ok=True)
        now = datetime.datetime.now(datetime.timezone.utc)
        root_key, mid_key = ec.generate_private_key(ec.SECP256R1()), ec.generate_private_key(ec.SECP256R1())
        root_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "many-names root")])
        mid_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "many-names intermediate")])
        root = _ca(root_name, root_key, root_name, root_key, now)
        mid = _ca(mid_name, mid_key, root_name, root_key, now)
        mid_pem = mid.public_bytes(serialization.Encoding.PEM)
        for i in range(count):
            name = name_of(i)
            key = ec.generate_private_key(ec.SECP256R1())
            leaf = (x509.CertificateBuilder()
                    .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)]))
                    .issuer_name(mid_name)
                    .public_key(key.public_key())
                    .serial_number(x509.random_serial_number())
                    .not_valid_before(now - datetime.timedelta(hours=1))
                    .not_valid_after(now + datetime.timedelta(days=90))
                    .add_extension(x509.SubjectAlternativeName([x509.DNSName(name)]), critical=False)
                    .sign(mid_key, hashes.SHA256()))
            entry = (key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                                       serialization.NoEncryption())
                     + leaf.public_bytes(serialization.Encoding.PEM) + mid_pem)
            fd = os.open(os.path.join(cache, name), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "wb") as f:
                f.write(entry)
        with open(paths["root"], "wb") as f:
            f.write(root.public_bytes(serialization.Encoding.PEM))
        with open(paths["sni"], "w") as f:
            f.write("".join(name_of(i) + "\n" for i in range(count)))
        open(done, "w").close()
    write_names(paths["names"], count, upstream)
    return paths


def write_names(path, count, upstream, start=0):
    """The names file: names start .. start+count-1, all to upstream; renamed into place."""
    tmp = path + ".new"
    with open(tmp, "w") as f:
        f.write("".join(f"{name_of(i)}={upstream}\n" for i in range(start, start + count)))
    os.rename(tmp, path)


if __name__ == "__main__":
    print(write_fixture(sys.argv[1], int(sys.argv[2]), sys.argv[3]))

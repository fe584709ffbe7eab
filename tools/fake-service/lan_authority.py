"""The stand-in's device-credential authority: it certifies a device key for the signed-in
account, and on request issues one of the faulty certificates that LAN tests need."""

import datetime
import threading
import uuid

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from wire import ServiceError

PSEUDO_DOMAIN = "pelnix.invalid"
NEARBY_NAME = "nearby." + PSEUDO_DOMAIN
DEFAULT_LIFETIME_S = 24 * 3600

# The faulty certificates a test may ask for, one per next issuance.
VARIANTS = (
    "another_account", "another_key", "expired", "not_yet_valid", "another_authority", "no_name",
    "upper_case_name", "hyphenated_name", "no_cn", "bad_cn", "no_client_auth", "no_server_auth",
    "two_account_names",
)


def account_name(account_id):
    return uuid.UUID(account_id).hex + "." + PSEUDO_DOMAIN


class _Authority:
    def __init__(self, name):
        self.key = ec.generate_private_key(ec.SECP256R1())
        now = datetime.datetime.now(datetime.timezone.utc)
        subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
        self.cert = (x509.CertificateBuilder()
                     .subject_name(subject).issuer_name(subject)
                     .public_key(self.key.public_key())
                     .serial_number(x509.random_serial_number())
                     .not_valid_before(now - datetime.timedelta(days=1))
                     .not_valid_after(now + datetime.timedelta(days=3650))
                     .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
                     .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False),
                                    critical=True)
                     .add_extension(x509.SubjectKeyIdentifier.from_public_key(self.key.public_key()),
                                    critical=False)
                     .sign(self.key, hashes.SHA256()))

    def der(self):
        return self.cert.public_bytes(serialization.Encoding.DER)


class DeviceAuthority:
    def __init__(self):
        self.lock = threading.Lock()
        self.authority = _Authority("Pelnix Stand-in Device Authority")
        self.foreign = None
        self.variant = None
        self.lifetime_s = DEFAULT_LIFETIME_S

    def configure(self, variant, lifetime_s):
        if variant is not None and variant not in VARIANTS:
            raise ServiceError(400, "Unknown certificate variant: " + str(variant))
        with self.lock:
            self.variant = variant
            self.lifetime_s = DEFAULT_LIFETIME_S if lifetime_s is None else int(lifetime_s)

    def issue(self, account_id, handle, public_key_der, now_s):
        """{"certificate", "authority", "expires_at"} for the device key `public_key_der`."""
        try:
            public_key = serialization.load_der_public_key(bytes(public_key_der))
        except ValueError:
            raise ServiceError(400, "\"public_key\" must be a DER SubjectPublicKeyInfo.")
        if not isinstance(public_key, ec.EllipticCurvePublicKey) or public_key.curve.name != "secp256r1":
            raise ServiceError(400, "\"public_key\" must be an ECDSA P-256 key.")
        with self.lock:
            variant, self.variant = self.variant, None
            lifetime_s = self.lifetime_s
            if variant == "another_authority" and self.foreign is None:
                self.foreign = _Authority("Foreign Device Authority")
            issuer = self.foreign if variant == "another_authority" else self.authority

        name = account_name(account_id)
        names = [name, NEARBY_NAME]
        common_name = handle
        client_auth = server_auth = True
        start = datetime.datetime.fromtimestamp(now_s, datetime.timezone.utc) - datetime.timedelta(minutes=5)
        expires_at = now_s + lifetime_s
        end = datetime.datetime.fromtimestamp(expires_at, datetime.timezone.utc)
        if variant == "another_account":
            names[0] = account_name(str(uuid.uuid4()))
        elif variant == "another_key":
            public_key = ec.generate_private_key(ec.SECP256R1()).public_key()
        elif variant == "expired":
            start, end = start - datetime.timedelta(days=2), start - datetime.timedelta(days=1)
            expires_at = int(end.timestamp())
        elif variant == "not_yet_valid":
            start, end = start + datetime.timedelta(days=1), end + datetime.timedelta(days=2)
        elif variant == "no_name":
            names = []
        elif variant == "upper_case_name":
            names[0] = uuid.UUID(account_id).hex.upper() + "." + PSEUDO_DOMAIN
        elif variant == "hyphenated_name":
            names[0] = str(uuid.UUID(account_id)) + "." + PSEUDO_DOMAIN
        elif variant == "no_cn":
            common_name = None
        elif variant == "bad_cn":
            common_name = "1" + handle
        elif variant == "no_client_auth":
            client_auth = False
        elif variant == "no_server_auth":
            server_auth = False
        elif variant == "two_account_names":
            names.insert(0, account_name(str(uuid.uuid4())))

        attributes = [x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Pelnix devices")]
        if common_name is not None:
            attributes.append(x509.NameAttribute(NameOID.COMMON_NAME, common_name))
        purposes = ([ExtendedKeyUsageOID.SERVER_AUTH] if server_auth else []) + \
                   ([ExtendedKeyUsageOID.CLIENT_AUTH] if client_auth else [])
        if not purposes:
            purposes = [ExtendedKeyUsageOID.CODE_SIGNING]
        builder = (x509.CertificateBuilder()
                   .subject_name(x509.Name(attributes))
                   .issuer_name(issuer.cert.subject)
                   .public_key(public_key)
                   .serial_number(x509.random_serial_number())
                   .not_valid_before(start).not_valid_after(end)
                   .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                   .add_extension(x509.KeyUsage(True, False, False, False, False, False, False, False, False),
                                  critical=True)
                   .add_extension(x509.ExtendedKeyUsage(purposes), critical=False)
                   .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer.key.public_key()),
                                  critical=False))
        if names:
            builder = builder.add_extension(x509.SubjectAlternativeName([x509.DNSName(n) for n in names]),
                                            critical=False)
        cert = builder.sign(issuer.key, hashes.SHA256())
        return {"certificate": list(cert.public_bytes(serialization.Encoding.DER)),
                "authority": list(self.authority.der()),
                "expires_at": expires_at}

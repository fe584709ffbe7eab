import datetime
import uuid

from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from support import ServiceCase


def device_key():
    key = ec.generate_private_key(ec.SECP256R1())
    return list(key.public_key().public_bytes(serialization.Encoding.DER,
                                              serialization.PublicFormat.SubjectPublicKeyInfo))


class LanCredential(ServiceCase):
    def issue(self, client, key, variant=None, lifetime=None):
        anonymous = self.client()
        status, _, _ = anonymous.call("POST", "/_test/lan-credential", {"variant": variant, "lifetime": lifetime})
        self.assertEqual(status, 200)
        status, body, _ = client.call("POST", "/v1/lan/credential", {"public_key": key})
        self.assertEqual(status, 200, body)
        return (x509.load_der_x509_certificate(bytes(body["certificate"])),
                x509.load_der_x509_certificate(bytes(body["authority"])), body)

    def test_a_credential_names_the_account_and_certifies_the_key(self):
        alice = self.account("alice")
        key = device_key()
        cert, authority, body = self.issue(alice, key, lifetime=600)
        names = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value.get_values_for_type(
            x509.DNSName)
        self.assertEqual(names, [uuid.UUID(alice.user["id"]).hex + ".pelnix.invalid", "nearby.pelnix.invalid"])
        self.assertEqual(cert.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value, "alice")
        self.assertEqual(list(cert.public_key().public_bytes(serialization.Encoding.DER,
                                                             serialization.PublicFormat.SubjectPublicKeyInfo)), key)
        purposes = cert.extensions.get_extension_for_class(x509.ExtendedKeyUsage).value
        self.assertIn(ExtendedKeyUsageOID.CLIENT_AUTH, purposes)
        self.assertIn(ExtendedKeyUsageOID.SERVER_AUTH, purposes)
        self.assertEqual(cert.issuer, authority.subject)
        authority.public_key().verify(cert.signature, cert.tbs_certificate_bytes,
                                      ec.ECDSA(cert.signature_hash_algorithm))
        now = self.svc.now() // 1000
        self.assertTrue(now + 590 <= body["expires_at"] <= now + 610)
        # Each later credential comes from the same authority.
        self.assertEqual(self.issue(alice, device_key())[1], authority)

    def test_faulty_variants_are_issued_once(self):
        alice = self.account("alice")
        cert, authority, body = self.issue(alice, device_key(), variant="expired")
        self.assertLess(cert.not_valid_after.replace(tzinfo=datetime.timezone.utc),
                        datetime.datetime.now(datetime.timezone.utc))
        self.assertLess(body["expires_at"], self.svc.now() // 1000)
        cert, authority, _ = self.issue(alice, device_key(), variant="another_authority")
        self.assertNotEqual(cert.issuer, authority.subject)
        cert, _, _ = self.issue(alice, device_key(), variant="no_cn")
        self.assertEqual(cert.subject.get_attributes_for_oid(NameOID.COMMON_NAME), [])
        # The next one is good again.
        cert, authority, _ = self.issue(alice, device_key())
        self.assertEqual(cert.issuer, authority.subject)

    def test_bad_requests(self):
        alice = self.account("alice")
        for body in [{}, {"public_key": "abc"}, {"public_key": [1, 2, 300]}, {"public_key": [1, 2, 3]}]:
            with self.subTest(body=body):
                status, answer, _ = alice.call("POST", "/v1/lan/credential", body)
                self.assertEqual(status, 400, answer)
        self.assertEqual(self.client().call("POST", "/v1/lan/credential", {"public_key": device_key()})[0], 401)
        status, _, _ = self.client().call("POST", "/_test/lan-credential", {"variant": "nonsense"})
        self.assertEqual(status, 400)

"""One request through the service: test controls, the request log, faults, then the route."""

import sys
import traceback

import routes
from wire import ServiceError, error_response


class App:
    def __init__(self, svc, controls=None, log_requests=False):
        self.svc = svc
        self.controls = controls
        self.log_requests = log_requests

    def handle(self, req):
        if req.path == "/_test" or req.path.startswith("/_test/"):
            if self.controls is None:
                return error_response(404, "There is no such route.")
            return self.controls.handle(req)
        entry = self.controls.log.record(req, self.svc.now()) if self.controls else None
        response = self._answer(req)
        if entry is not None:
            entry["status"] = "dropped" if response.drop else response.status
        if self.log_requests:
            # Method, path and status only: queries, headers and bodies may carry secrets.
            print(f"{req.method} {req.path} {'dropped' if response.drop else response.status}",
                  file=sys.stderr, flush=True)
        return response

    def _answer(self, req):
        fault = self.controls.take_fault(req) if self.controls else None
        if fault and fault.fields.get("authorize_first"):
            # A service that checks the token as the request comes in and does the work later,
            # whatever has become of the session by then.
            try:
                req.authorized = self.svc.authenticate(req.headers.get("authorization"))
            except ServiceError as e:
                return error_response(e.status, e.message, e.headers)
        if fault and fault.fields.get("hold"):
            self.controls.hold()
        if fault and fault.delay_ms:
            self.controls.wait(fault.delay_ms)
        response = fault.canned() if fault else None
        if response is None and self.controls:
            response = self.controls.take_sync_page(req)
        if response is None:
            try:
                response = routes.dispatch(self.svc, req)
            except Exception:
                traceback.print_exc(file=sys.stderr)
                response = error_response(500, "The service met an internal error.")
        if fault:
            fault.reshape(response)
        return response

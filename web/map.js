// The world from above: tiles from tiles.json's pyramid, the sector grid, and the players from
// players.json, polled. Map units are nodes: node column (X, Z) spans lng X..X+1 and lat Z..Z+1.
(function () {
    'use strict';
    var POLL_MS = 2000;
    var status = document.getElementById('status');
    var pointer = document.getElementById('pointer');
    var state = { map: null, markers: {}, tilesLoaded: 0, tileErrors: 0, polls: 0 };
    window.cubeyardMap = state;

    function setStatus(text) {
        status.textContent = text;
    }

    function start(info) {
        var b = info.bounds;
        var bounds = L.latLngBounds([b.z0, b.x0], [b.z1 + 1, b.x1 + 1]);
        var map = L.map('map', {
            crs: L.CRS.Simple,
            minZoom: info.min_zoom,
            maxZoom: info.max_zoom + 3,
            attributionControl: false
        });
        state.map = map;
        map.fitBounds(bounds);

        var present = {};
        Object.keys(info.tiles).forEach(function (z) {
            info.tiles[z].forEach(function (t) { present[z + '/' + t[0] + '/' + t[1]] = true; });
        });
        // Only the tiles that exist are requested; the rest of the plane stays empty.
        var Tiles = L.TileLayer.extend({
            createTile: function (coords, done) {
                var z = coords.z;
                if (!present[z + '/' + coords.x + '/' + coords.y]) {
                    var empty = document.createElement('div');
                    setTimeout(function () { done(null, empty); }, 0);
                    return empty;
                }
                return L.TileLayer.prototype.createTile.call(this, coords, done);
            }
        });
        var tiles = new Tiles('tiles/{z}/{x}/{y}.png', {
            tileSize: info.tile_size,
            minNativeZoom: info.min_zoom,
            maxNativeZoom: info.max_zoom,
            minZoom: info.min_zoom,
            maxZoom: info.max_zoom + 3,
            bounds: bounds,
            noWrap: true
        });
        tiles.on('tileload', function () { state.tilesLoaded++; });
        tiles.on('tileerror', function () { state.tileErrors++; });
        tiles.addTo(map);

        var grid = L.gridLayer({ tileSize: 256, minZoom: info.min_zoom, maxZoom: info.max_zoom + 3 });
        grid.createTile = function (coords) {
            var canvas = document.createElement('canvas');
            canvas.width = canvas.height = 256;
            var scale = Math.pow(2, coords.z); // pixels per node
            var step = info.sector_size * scale;
            if (step < 4)
                return canvas;
            var ctx = canvas.getContext('2d');
            ctx.strokeStyle = 'rgba(0, 0, 0, 0.45)';
            ctx.lineWidth = 1;
            var px0 = coords.x * 256, py0 = coords.y * 256;
            ctx.beginPath();
            for (var x = Math.ceil(px0 / step) * step; x < px0 + 256; x += step) {
                ctx.moveTo(x - px0 + 0.5, 0);
                ctx.lineTo(x - px0 + 0.5, 256);
            }
            for (var y = Math.ceil(py0 / step) * step; y < py0 + 256; y += step) {
                ctx.moveTo(0, y - py0 + 0.5);
                ctx.lineTo(256, y - py0 + 0.5);
            }
            ctx.stroke();
            return canvas;
        };
        L.control.layers(null, { 'Sector grid': grid }, { collapsed: false }).addTo(map);
        state.grid = grid;

        map.on('mousemove', function (e) {
            pointer.textContent = 'X ' + Math.floor(e.latlng.lng) + '  Z ' + Math.floor(e.latlng.lat);
        });
        map.on('mouseout', function () { pointer.textContent = ''; });

        setStatus('No players online');
        poll();
    }

    // A player at node position p stands on the column that holds p, centred on it.
    function playerLatLng(p) {
        return L.latLng(p.z + 0.5, p.x + 0.5);
    }

    function showPlayers(list) {
        var seen = {};
        list.forEach(function (p) {
            if (typeof p.name !== 'string' || typeof p.x !== 'number' || typeof p.z !== 'number')
                return;
            seen[p.name] = true;
            var m = state.markers[p.name];
            if (!m) {
                // Names come from the players: shown as text, never as markup.
                var label = document.createElement('span');
                label.className = 'player-name';
                label.textContent = p.name;
                m = L.circleMarker(playerLatLng(p), {
                    radius: 7, color: '#fff', weight: 2, fillColor: '#e0302a', fillOpacity: 1
                }).bindTooltip(label, { permanent: true, direction: 'right', offset: [8, 0] });
                m.addTo(state.map);
                state.markers[p.name] = m;
            } else {
                m.setLatLng(playerLatLng(p));
            }
            m.player = p;
        });
        Object.keys(state.markers).forEach(function (name) {
            if (!seen[name]) {
                state.map.removeLayer(state.markers[name]);
                delete state.markers[name];
            }
        });
        var n = Object.keys(state.markers).length;
        setStatus(n === 0 ? 'No players online' : n === 1 ? '1 player online' : n + ' players online');
    }

    function poll() {
        fetch('players.json', { cache: 'no-store' })
            .then(function (r) {
                if (!r.ok)
                    throw new Error('players.json: ' + r.status);
                return r.json();
            })
            .then(function (data) { showPlayers(data.players || []); })
            .catch(function () { setStatus('Players not available'); })
            .then(function () {
                state.polls++;
                setTimeout(poll, POLL_MS);
            });
    }

    fetch('tiles.json', { cache: 'no-store' })
        .then(function (r) {
            if (!r.ok)
                throw new Error('tiles.json: ' + r.status);
            return r.json();
        })
        .then(start)
        .catch(function (e) { setStatus('The map cannot be loaded: ' + e.message); });
})();
